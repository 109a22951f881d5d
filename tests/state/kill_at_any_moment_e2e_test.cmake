# The killed program writes to the real kernel key store: a key store of its own.
set(QUORVA_TEST_OWN_KEYRING ON)
# The killed writes leave chunks until the next start clears them: up to about 9.5 KB and 20 keys of the
# user's key quota at once, so it takes turns with the other key writers.
set(QUORVA_TEST_KEY_WRITERS ".")
