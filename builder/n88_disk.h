// Disks of the n88 file system for the tests.
#ifndef D88_BUILDER_N88_DISK_H
#define D88_BUILDER_N88_DISK_H
#endif
