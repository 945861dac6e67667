// Start-up, main window and main loop arrive here.
