/* Links the parent's library alone; otrace comes through it. */
#include <report.h>
#include <stdio.h>

int main(void)
{
    printf("otrace %s\n", OTRACE_VERSION_STRING);
    OClearErrorLog();
    parent_report("exported");
    return 0;
}
