// The one source of nfx_test_pch and nfx_qt_test_pch, the targets that make the precompiled
// headers of the test binaries. Their main comes from GoogleTest.
