// The built-in tools: their table (names, descriptions, parameters, kinds,
// handlers and previews), handed to the registry at start-up.
#pragma once

// Sets the built-in rows of the registry. Called once at start-up, before any
// tool is looked up or registered; calling it again changes nothing.
void builtins_register(void);
