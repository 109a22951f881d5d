# The killed program writes to the real kernel key store: a key store of its own.
set(QUORVA_TEST_OWN_KEYRING ON)
