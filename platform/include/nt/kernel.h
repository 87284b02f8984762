// The whole emulated kernel API, for driver code.
#pragma once

#include <nt/base.h>
#include <nt/ke.h>
#include <nt/ob.h>
#include <nt/mm.h>
#include <nt/io.h>
#include <nt/records.h>
#include <nt/fsrtl.h>
#include <nt/app.h>
