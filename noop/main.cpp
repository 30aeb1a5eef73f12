// The empty program. The run-time's own start-up and shutdown are all a console program needs;
// the entry takes the usual three parameters and looks at none of them.
int main(int, char**, char**)
{
    return 0;
}
