"""Request building for the Seller Sprite web API."""
