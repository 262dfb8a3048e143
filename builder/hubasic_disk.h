// Disks of the hubasic file system for the tests.
#ifndef D88_BUILDER_HUBASIC_DISK_H
#define D88_BUILDER_HUBASIC_DISK_H
#endif
