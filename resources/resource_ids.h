// Identifiers shared by the resource script and the code that loads the resources.
#pragma once

#define SURFMIX_ICON_ID 101

#define SURFMIX_VERSION_NUMBERS 4, 2, 1, 0
#define SURFMIX_VERSION_TEXT "4.2.1"
