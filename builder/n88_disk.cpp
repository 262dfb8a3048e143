// Disks of the n88 file system for the tests, laid out by the builder itself.
