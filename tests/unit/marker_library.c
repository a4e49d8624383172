// SPDX-License-Identifier: MIT
// A library with one function, built twice under two names of one length
// (velquin_marker_one, velquin_marker_two): the two files have the same
// layout, so the one function lies at the same offset in both, and only
// their contents (the name, the build ID) tell them apart.
int VELQUIN_MARKER(int value) { return value * 3 + 1; }
