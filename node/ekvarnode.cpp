// The node server. It hands over to the framework once the application class exists.
int main(int, char**) { return 0; }
