"""Veltro: clients for third-party web services."""
