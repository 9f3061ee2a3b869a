/* start_floor.c: a program that does nothing, linked with every library libqkcore.so needs at
 * load time but not with libqkcore itself (bench/tool/CMakeLists.txt): its start is what those
 * libraries cost alone, the floor under the tool's. */
int main(void) { return 0; }
