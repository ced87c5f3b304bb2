// The settings every sub-model constructor takes, from the standard argument list the
// application hands to the kit.
#pragma once

#include "app/services.h"
#include "framework/teilmodellklasse.h"

submodel_settings SubmodelSettings(const submodel_args& args);
