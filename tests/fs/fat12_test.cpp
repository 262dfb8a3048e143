// Tests of the fat12 file system.
