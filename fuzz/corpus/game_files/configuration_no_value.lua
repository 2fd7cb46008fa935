Setting = {
	{
		setting = "gridkeys",
	},
	{ setting = "sound", value = 5 },
}
