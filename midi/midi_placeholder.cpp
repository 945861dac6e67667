// Discovery, selection dialog and port lifecycle arrive here.
