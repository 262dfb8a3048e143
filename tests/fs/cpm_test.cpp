// Tests of the cpm file system.
