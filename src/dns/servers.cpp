#include "dns/servers.hpp"
