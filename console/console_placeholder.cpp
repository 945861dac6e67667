// Console link arrives here.
