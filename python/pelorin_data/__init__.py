"""pelorin_data: one field vocabulary, one frame contract and a self-describing
catalog of market-data channels, for research scripts, trading code and agents."""

__version__ = "0.1.0"
