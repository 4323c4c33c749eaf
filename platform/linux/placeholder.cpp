// Linux implementations of the platform services live here.
