/* An image that carries nothing but its version record (or, built without it, nothing). */
int VerImageMarker(void) { return 1; }
