// Tests of the names shown and written to the host.
