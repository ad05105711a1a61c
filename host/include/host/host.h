// The host runtime's whole interface (libkhost.so). See host/README.md for a guided tour.
#pragma once

#include "host/args.h"
#include "host/array.h"
#include "host/builder.h"
#include "host/class.h"
#include "host/compare.h"
#include "host/data_server.h"
#include "host/date.h"
#include "host/error.h"
#include "host/late_binding.h"
#include "host/memory.h"
#include "host/object.h"
#include "host/process.h"
#include "host/symbol.h"
#include "host/text.h"
#include "host/usual.h"
