// A C++ host: scope guards time its functions and a macro marks where it
// went. Run it in a scratch folder; it writes errorlogs/errorlog00001.txt.
#include "otrace.hpp"

namespace {

struct Order {
  const char* item;
  int quantity;
};

bool in_stock(const Order& order) {
  OTRACE_TIME_LIMIT(1.0);  // at return: breadcrumb "in_stock", or a log if over 1 s
  return order.quantity <= 3;
}

void place(const Order& order) {
  OTRACE_TIME_LIMIT(2.0);
  OLogFunctionTrace("place ", order.item);
  if (!in_stock(order)) OErrr("out of stock: %d x %s", order.quantity, order.item);
}

}  // namespace

int main() {
  OTRACE_BREADCRUMB();  // breadcrumb "main"
  place({"apple", 2});
  place({"pear", 5});
  return 0;
}
