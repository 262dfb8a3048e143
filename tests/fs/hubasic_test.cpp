// Tests of the hubasic file system.
