// The one source of nfx_test_pch, the target that makes the precompiled header of the test
// binaries. Its main comes from GoogleTest.
