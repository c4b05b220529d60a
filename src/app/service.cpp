#include "app/service.hpp"

namespace camrelay {

int RunService(int, char**) { return 0; }

}  // namespace camrelay
