// Tests of the n88 file system.
