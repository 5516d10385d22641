// Gives the precompiled-header target and the shared library a translation unit.
