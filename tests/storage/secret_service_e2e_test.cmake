# Boots the core over the real kernel key store: a key store of its own.
set(QUORVA_TEST_OWN_KEYRING ON)
# Each boot holds about 3 KB and 16 keys of the user's key quota (identity, a chunked pairing list,
# revocations): it takes turns with the other key writers.
set(QUORVA_TEST_KEY_WRITERS ".")
