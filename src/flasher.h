// The flasher module: options and run sequence, the page image, and the
// board protocol.
#pragma once

#include <cstdio>

#include "board_layout.h"
#include "flasher_device.h"
#include "flasher_exchange.h"
#include "flasher_flash.h"
#include "flasher_image.h"
#include "flasher_options.h"
#include "flasher_port.h"
#include "helper.h"
#include "intel_hex.h"
#include "link_timing.h"
#include "page_image.h"
#include "port_messages.h"
#include "run_record.h"
#include "speed.h"
