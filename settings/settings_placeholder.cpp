// Settings file reader and writer arrive here.
