// Disks of the fbasic file system for the tests.
#ifndef D88_BUILDER_FBASIC_DISK_H
#define D88_BUILDER_FBASIC_DISK_H
#endif
