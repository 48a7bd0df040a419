// How the layers are joined: a lower layer reaches a higher one only through
// a hook or table that start-up fills in here.
#pragma once

// Sets every hook and table, once, before any agent or tool runs.
void app_wire_layers(void);
