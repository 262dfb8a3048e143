// Disks of the fbasic file system for the tests, laid out by the builder itself.
