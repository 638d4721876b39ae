// The one source of nfx_qt_pch, the target that makes the precompiled Qt header of the console's
// and the notifier's window libraries.
