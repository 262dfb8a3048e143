// Disks of the hubasic file system for the tests, laid out by the builder itself.
