#include "domain/protocol/envelope.hpp"
