// Input callback, dispatcher and encoders arrive here.
