// Tests of the fbasic file system.
