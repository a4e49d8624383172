/* SPDX-License-Identifier: MIT */
/* A companion that does nothing, statically linked so that its own start
 * costs as little as possible and the launcher's cost stands out. */
int main(void) { return 0; }
