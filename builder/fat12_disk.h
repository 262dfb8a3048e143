// Disks of the fat12 file system for the tests.
#ifndef D88_BUILDER_FAT12_DISK_H
#define D88_BUILDER_FAT12_DISK_H
#endif
