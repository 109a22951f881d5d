# The kernel key store tests reach the real key store: each runs with a key store of its own.
set(QUORVA_TEST_OWN_KEYRING ON)
