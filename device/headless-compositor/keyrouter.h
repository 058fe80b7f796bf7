#pragma once

// The key router global: clients grab keys, and a key held in an
// exclusive grab goes only to the grabbing client's keyboards.
struct cressa_seat;
struct wl_display;
struct keyrouter;

// Adds the quarn_keyrouter global and installs the seat's key route.
// Returns null when out of memory.
keyrouter *keyrouter_create(wl_display *display, cressa_seat *seat);

// Removes the route and the global. Accepts null.
void keyrouter_destroy(keyrouter *router);
