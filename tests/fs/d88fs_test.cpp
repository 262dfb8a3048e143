// Tests of d88fs as a user runs it.
