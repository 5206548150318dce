"""Client for the Seller Sprite analytics service."""
