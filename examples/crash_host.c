/* A host that crashes: the crash handler writes one error log holding the
 * signal, the frames and the breadcrumbs that led there, and the process
 * still ends by SIGSEGV. Run it in a scratch folder; it writes
 * errorlogs/errorlog00001.txt there. */
#include <stddef.h>
#include "otrace.h"
#include "otrace_crash.h"

struct order {
    const char *item;
    const int *quantity;
};

static int total_quantity(const struct order *order)
{
    OLogFunctionTrace("total_quantity ", order->item);
    return *order->quantity;                    /* quantity is NULL: SIGSEGV */
}

int main(void)
{
    if (OInstallCrashHandler() != 0)            /* once, early in main */
        return 1;
    OLogFunctionTrace("main", NULL);
    struct order order = { "apple", NULL };
    OLogFunctionTrace("load_order", NULL);
    return total_quantity(&order) > 0 ? 0 : 2;
}
