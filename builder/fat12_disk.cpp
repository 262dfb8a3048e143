// Disks of the fat12 file system for the tests, laid out by the builder itself.
