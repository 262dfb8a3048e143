// Disks of the cpm file system for the tests.
#ifndef D88_BUILDER_CPM_DISK_H
#define D88_BUILDER_CPM_DISK_H
#endif
