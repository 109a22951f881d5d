# The kernel key store tests reach the real key store: each runs with a key store of its own.
set(QUORVA_TEST_OWN_KEYRING ON)
# The kernel store's own tests hold up to 5.5 KB and 28 keys of the user's key quota at once (a value of
# 4,000 bytes, a chunked one of 3,000, six threads' keys): they take turns with the other key writers.
set(QUORVA_TEST_KEY_WRITERS "^KeychainTest[.]")
