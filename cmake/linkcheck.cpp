// Links one layer whole with the layers below it (see CMakeLists.txt).
int main() { return 0; }
