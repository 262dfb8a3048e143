// Disks of the cpm file system for the tests, laid out by the builder itself.
