// Process entry of the window program.
int main() { return 0; }
